// Numbered events for the transport tests: the receiver's oracle is the exact sequence of "line N".
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/core/Event.h"

namespace tqtest {

// Events of kind E numbered from..to-1: the text "line N" followed by `payload` bytes, the field "seq"
// = N, and whatever `more` adds to the fields of event N.
template <class E>
std::list<tqagent::Event::Ptr> NumberedLineEvents(int from, int to, size_t payload = 0,
                                                  const std::function<void(int, tqagent::FieldMap&)>& more = {}) {
  std::list<tqagent::Event::Ptr> events;
  for (int i = from; i < to; ++i) {
    auto e = std::make_shared<E>();
    e->SetText("line " + std::to_string(i) + std::string(payload, 'x'));
    tqagent::FieldMap fields;
    fields["seq"] = tqagent::FieldValue(tqagent::Value(std::to_string(i)));
    if (more) more(i, fields);
    e->SetFields(fields);
    events.push_back(e);
  }
  return events;
}

}  // namespace tqtest
