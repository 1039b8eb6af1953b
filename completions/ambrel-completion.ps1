# PowerShell completion for ambrel.exe
#
# Load it into a session with a dot, or add that line to $PROFILE to have it
# in every session:
#   . "$env:LOCALAPPDATA\Programs\Ambrel\ambrel-completion.ps1"
# (or the folder you installed or unpacked ambrel into). Not named
# ambrel.ps1: PowerShell would run a script of that name for "ambrel".
#
# Offers the short options and the long ones; a long option that takes a
# value is offered only as --key=, because "--key value" does not set it.
# After --file= come the file names; after a short value option its value,
# where PowerShell offers file names of its own.

Register-ArgumentCompleter -Native -CommandName 'ambrel', 'ambrel.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $options = @(
        @{ Short = '-h'; Long = '--help'; Help = 'Display the help' }
        @{ Short = '-v'; Long = '--version'; Help = 'Display version information' }
        @{ Short = '-q'; Long = '--quiet'; Help = 'Show only received data' }
        @{ Short = '-A'; Long = '--ASCII'; Help = 'Send the data as given (default)' }
        @{ Short = '-x'; Long = '--hex'; Help = 'Send the data as hex text' }
        @{ Short = '-t'; Long = '--tcp'; Help = 'Use TCP (default)' }
        @{ Short = '-u'; Long = '--udp'; Help = 'Use UDP' }
        @{ Short = '-r'; Long = '--reply'; Help = 'Also show replies on the sending socket' }
        @{ Short = '-j'; Long = '--json'; Help = 'Print JSON Lines, one event each' }
        @{ Short = '-b'; Long = '--bind='; Help = 'Bind port for answers' }
        @{ Short = '-w'; Long = '--wait='; Help = 'Wait for answers, in milliseconds' }
        @{ Short = '-a'; Long = '--address='; Help = 'Destination address' }
        @{ Short = '-p'; Long = '--port='; Help = 'Destination port' }
        @{ Short = '-d'; Long = '--data='; Help = 'Data to send' }
        @{ Short = '-e'; Long = '--expect='; Help = 'End the wait after this many answers' }
        @{ Short = '-f'; Long = '--file='; Help = 'Send the bytes of a file (- for standard input)' }
        @{ Short = '-c'; Long = '--connect-timeout='; Help = 'Give up a TCP connect after this many milliseconds' }
        @{ Short = '-B'; Long = '--broadcast'; Help = 'Allow sending to a broadcast address (UDP)' }
        @{ Short = '-s'; Long = '--source='; Help = 'Send from this local address and its interface' }
        @{ Short = ''; Long = '--ttl='; Help = 'IP TTL of what is sent, multicast too (1-255)' }
        @{ Short = ''; Long = '--join='; Help = 'Show datagrams to this multicast group (UDP)' }
        @{ Short = '-l'; Long = '--listen'; Help = 'Send nothing; show what arrives at the bind port' }
        @{ Short = '-m'; Long = '--match='; Help = 'Count only answers that hold this text; implies -e 1' }
        @{ Short = '-M'; Long = '--match-hex='; Help = 'As --match, the bytes as hex text' }
        @{ Short = '-n'; Long = '--count='; Help = 'Send this many rounds; end with loss and round-trip times' }
        @{ Short = '-i'; Long = '--interval='; Help = 'Start a round every this many milliseconds' }
    )
    $word = "$wordToComplete"

    if ($word -like '--file=*') {
        $path = $word.Substring(7)
        foreach ($file in [System.Management.Automation.CompletionCompleters]::CompleteFilename($path)) {
            $text = '--file=' + $file.CompletionText
            [System.Management.Automation.CompletionResult]::new($text, $text, 'ParameterValue', $file.ToolTip)
        }
        return
    }
    if (-not $word.StartsWith('-') -or $word -like '--*=*') {
        return
    }
    # Case matters: -a is not -A.
    foreach ($option in $options) {
        foreach ($form in $option.Short, $option.Long) {
            if ($form -and $form.StartsWith($word, [System.StringComparison]::Ordinal)) {
                [System.Management.Automation.CompletionResult]::new($form, $form, 'ParameterName', $option.Help)
            }
        }
    }
}
