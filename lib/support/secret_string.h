// A text that holds a secret (a passphrase): wiped before its memory is
// released or reused, and never copied by accident.
#pragma once

#include <string.h>  // explicit_bzero

#include <string>
#include <string_view>

namespace t42 {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  SecretString(const SecretString &) = delete;
  SecretString &operator=(const SecretString &) = delete;
  ~SecretString() { wipe(); }

  void assign(std::string_view text) {
    wipe();  // a reallocation below must not leave the old text behind
    text_.assign(text);
  }

  void wipe() noexcept {
    // Up to the capacity, so bytes of a longer earlier text go as well.
    text_.resize(text_.capacity());
    ::explicit_bzero(text_.data(), text_.size());
    text_.clear();
  }

  [[nodiscard]] const std::string &str() const { return text_; }
  [[nodiscard]] const char *c_str() const { return text_.c_str(); }
  [[nodiscard]] bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace t42
