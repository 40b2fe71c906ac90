// JSON text written straight into a string, byte for byte as nlohmann's
// dump() without indentation writes it, for records made often enough that
// building a JSON tree first costs more than the record is worth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::common::utils {

// Appends `s` as a JSON string (quoted and escaped as dump() does it, with
// UTF-8 kept as it is). False, with nothing appended, when `s` is no valid
// UTF-8, which dump() refuses.
bool AppendJSONString(std::string& out, std::string_view s);

// One JSON object's members written in turn at the end of `out`, then End.
class JSONObjectText {
 public:
  explicit JSONObjectText(std::string& out) : out_(out) {}
  void Text(std::string_view key, std::string_view value);
  void Number(std::string_view key, std::int64_t value);
  void Null(std::string_view key);
  void TextList(std::string_view key, const std::vector<std::string>& values);
  // Starts a member whose value the caller appends to the returned string;
  // `ok`: whether that value was written whole.
  std::string& Member(std::string_view key);
  void MemberWritten(bool ok) { ok_ = ok_ && ok; }
  // Closes the object. False when a text in it was no valid UTF-8; the
  // string then holds a part of the object.
  bool End();

 private:
  std::string& out_;
  bool first_ = true;
  bool ok_ = true;
};

}  // namespace harlix::common::utils
