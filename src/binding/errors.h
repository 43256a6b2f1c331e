// Errors on their way from native code to Python.
//
// Native code throws these; the entry wrapper of every module function, method
// and getter catches them and raises the matching Python exception:
//   SchemaError      -> ValueError   "native schema error: {message}"
//   StaleHandleError -> RuntimeError "native stale handle: {message}"
//   StackExhaustedError -> RecursionError "{message}"
//   PythonError      -> the Python exception already set in the interpreter
//   InternalFault    -> the engine's internal-fault exception (a BaseException)
//   std::bad_alloc   -> MemoryError
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace velmora {

// An error that carries the text it is raised with.
class MessageError : public std::exception {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class SchemaError : public MessageError {
 public:
  using MessageError::MessageError;
};

class StaleHandleError : public MessageError {
 public:
  using MessageError::MessageError;
};

// The thread's stack ran short, not for input that nests deeply but for want
// of stack when the call began: the error Python gives when its own stack
// runs short.
class StackExhaustedError : public MessageError {
 public:
  using MessageError::MessageError;
};

// A Python exception is set in the interpreter and must reach the caller unchanged.
class PythonError : public std::exception {
 public:
  const char* what() const noexcept override { return "python exception set"; }
};

// A broken invariant inside the engine.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace velmora
