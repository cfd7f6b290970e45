#pragma once
// Values that write themselves into a log line: LogObject (as fields of an object) and LogArray (as
// elements of an array). Implementations must not keep the Event or Array they are given.
namespace kelvane::logger {

class Event;
class Array;

class LogObject {
 public:
  virtual ~LogObject() = default;
  virtual void MarshalLogObject(Event& e) const = 0;
};

class LogArray {
 public:
  virtual ~LogArray() = default;
  virtual void MarshalLogArray(Array& a) const = 0;
};

}  // namespace kelvane::logger
