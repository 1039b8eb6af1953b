// A ReceiveHandler bound to an object and one of its operations, as a sink
// without a Flush(): tests hand reports to plain collectors this way.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "TCP_UDP_Servers.h"

namespace testing_support {

// The sinks made by BindOperation, kept until the test program ends: a
// handler never owns its sink, and a copy may outlive the caller's scope.
// Each only calls its object while the handler is bound (see Detach()).
inline void KeepBoundSink(std::unique_ptr<TReportSink> sink) {
  static std::mutex lock;
  static std::vector<std::unique_ptr<TReportSink>> kept;
  std::lock_guard<std::mutex> guard(lock);
  kept.push_back(std::move(sink));
}

template <class T>
ReceiveHandler BindOperation(T* object, void (T::*op)(const ReceiveReport&)) {
  struct Bound : TReportSink {
    Bound(T* o, void (T::*f)(const ReceiveReport&)) : Object(o), Op(f) {}
    void Received(const ReceiveReport& r) override { (Object->*Op)(r); }
    T* Object;
    void (T::*Op)(const ReceiveReport&);
  };
  auto sink = std::make_unique<Bound>(object, op);
  ReceiveHandler h = ReceiveHandler::Bind(sink.get());
  KeepBoundSink(std::move(sink));
  return h;
}

}  // namespace testing_support
