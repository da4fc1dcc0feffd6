/*
 * Remembers the variable's value on construction, then overwrites or removes it; the destructor
 * puts the old value back.
 */
#pragma once
// Sets (or, with nullptr, removes) an environment variable for one scope.

#include <cstdlib>
#include <optional>
#include <string>

namespace varnholt::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : _name(name) {
    if (const char* old = std::getenv(name)) _old = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (_old) {
      ::setenv(_name.c_str(), _old->c_str(), 1);
    } else {
      ::unsetenv(_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string _name;
  // Empty when the variable did not exist, so the destructor removes it rather than setting it to
  // "".
  std::optional<std::string> _old;
};

}  // namespace varnholt::testing
