// The process's own values (a flag every part of the program reads, the log's filter, the client
// version the cloud requests carry), each enrolled once by the module that owns it, so that one
// place can tell what a stretch of work left changed and put it back. A test program compares
// them at the end of every case and fails the case that left one changed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace brisel_core::process_state {

// One process-wide value: `read` gives it as text (equal texts are equal values), `save` gives a
// function that puts back the value as it was when `save` ran.
struct Value {
  std::string name;
  std::function<std::string()> read;
  std::function<std::function<void()>()> save;
};

// Enrols a value for the rest of the process. Answers true, so that a module enrols its value
// with a namespace-scope initializer beside it.
bool enrol(Value value);

// One value that differs from its saved reading.
struct Change {
  std::string name;
  std::string before;
  std::string now;
};

// Every enrolled value as it was when this was made.
class Saved {
 public:
  Saved();
  // The values that differ now from when this was made, in the order they were enrolled.
  std::vector<Change> changes() const;
  // Puts back every value that differs now.
  void restore() const;

 private:
  struct Entry {
    std::size_t index;
    std::string reading;
    std::function<void()> put_back;
  };
  std::vector<Entry> entries_;
};

// For a test that changes enrolled values on purpose: every one is as before at the scope's end.
class Scope {
 public:
  Scope() = default;
  ~Scope() { saved_.restore(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Saved saved_;
};

}  // namespace brisel_core::process_state
