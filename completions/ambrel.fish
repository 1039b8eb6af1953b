# fish completion for ambrel(1)
#
# Offers the short options and the long ones; a long option that takes a
# value is offered only as --key= (fish adds no space after "="), because
# "--key value" does not set it. After a short value option (or its
# one-dash long form) comes its value.

# No positional parameters: the payload goes with -d or -f.
complete -c ambrel -f

complete -c ambrel -s h -l help -d 'Display the help'
complete -c ambrel -s v -l version -d 'Display version information'
complete -c ambrel -s q -l quiet -d 'Show only received data'
complete -c ambrel -s A -l ASCII -d 'Send the data as given (default)'
complete -c ambrel -s x -l hex -d 'Send the data as hex text'
complete -c ambrel -s t -l tcp -d 'Use TCP (default)'
complete -c ambrel -s u -l udp -d 'Use UDP'
complete -c ambrel -s r -l reply -d 'Also show replies on the sending socket'
complete -c ambrel -s j -l json -d 'Print JSON Lines, one event each'
complete -c ambrel -s B -l broadcast -d 'Allow sending to a broadcast address (UDP)'
complete -c ambrel -s l -l listen -d 'Send nothing; show what arrives at the bind port'

# The value options' short forms: fish completes their value in the next word.
complete -c ambrel -s b -x -d 'Bind port for answers'
complete -c ambrel -s w -x -d 'Wait for answers, in milliseconds'
complete -c ambrel -s a -x -a '(__fish_print_hostnames)' -d 'Destination address'
complete -c ambrel -s p -x -d 'Destination port'
complete -c ambrel -s d -x -d 'Data to send'
complete -c ambrel -s e -x -d 'End the wait after this many answers'
complete -c ambrel -s f -r -F -d 'Send the bytes of a file (- for standard input)'
complete -c ambrel -s c -x -d 'Give up a TCP connect after this many milliseconds'
complete -c ambrel -s s -x -a '(__fish_print_hostnames)' -d 'Send from this local address and its interface'
complete -c ambrel -s m -x -d 'Count only answers that hold this text'
complete -c ambrel -s M -x -d 'As --match, the bytes as hex text'
complete -c ambrel -s n -x -d 'Send this many rounds'
complete -c ambrel -s i -x -d 'Start a round every this many milliseconds'

# The one-dash long forms take their value in the next word too.
function __ambrel_after -d 'Whether the word before the cursor is one of the arguments'
    set -l words (commandline -opc)
    test (count $words) -gt 1; and contains -- $words[-1] $argv
end
complete -c ambrel -n '__ambrel_after -file' -F
complete -c ambrel -n '__ambrel_after -address -source' -x -a '(__fish_print_hostnames)'

# The long value options, as --key=; after --file= the files, after
# --address= the hosts, each with its prefix. Not where a value is due.
function __ambrel_long_values
    set -l token (commandline -ct)
    __ambrel_after -b -w -a -p -d -e -f -c -s -m -M -n -i -bind -wait -address -port -data \
        -expect -file -connect-timeout -source -ttl -join -match -match-hex -count -interval
    and return
    switch $token
        case '--file=*'
            for path in (__fish_complete_path (string replace -- --file= '' $token))
                printf '%s\n' --file=$path
            end
        case '--address=*'
            for host in (__fish_print_hostnames)
                printf '%s\n' --address=$host
            end
        case '--*=*'
        case '-*'
            printf '%s\t%s\n' \
                --bind= 'Bind port for answers' \
                --wait= 'Wait for answers, in milliseconds' \
                --address= 'Destination address' \
                --port= 'Destination port' \
                --data= 'Data to send' \
                --expect= 'End the wait after this many answers' \
                --file= 'Send the bytes of a file (- for standard input)' \
                --connect-timeout= 'Give up a TCP connect after this many milliseconds' \
                --source= 'Send from this local address and its interface' \
                --ttl= 'IP TTL of what is sent, multicast too (1-255)' \
                --join= 'Show datagrams to this multicast group (UDP)' \
                --match= 'Count only answers that hold this text' \
                --match-hex= 'As --match, the bytes as hex text' \
                --count= 'Send this many rounds' \
                --interval= 'Start a round every this many milliseconds'
    end
end
complete -c ambrel -a '(__ambrel_long_values)'
