// Turns a fuzzer's bytes into an argument vector: the pieces between NUL
// bytes, "prog" in front, a null pointer behind, as a program receives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FuzzArgs {
 public:
  FuzzArgs(const uint8_t* data, size_t size) : texts_{"prog"} {
    std::string piece;
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        texts_.push_back(piece);
        piece.clear();
      } else {
        piece += static_cast<char>(data[i]);
      }
    }
    texts_.push_back(piece);
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }
  // The texts in their first order, for checks after a permutation.
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};
