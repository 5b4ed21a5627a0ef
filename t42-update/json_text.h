// Texts in JSON output: quoted, with what JSON escapes escaped. Bytes that
// are not UTF-8 (a file name may hold any) appear as the code points of the
// same value, so that the output stays valid JSON.
#pragma once

#include <string>
#include <string_view>

namespace t42::update {

void put_json_text(std::string &out, std::string_view text);

}  // namespace t42::update
