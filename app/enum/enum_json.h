// JSON form of the app's enumerations: a member is its stored word; the result
// type is its command-channel code (0 or -1). Unknown words raise FormatError.
#pragma once

#include <nlohmann/json.hpp>

#include "app/enum/enums.h"

namespace nlohmann {

template <norvane::AppEnum E>
struct adl_serializer<E, void> {
  template <class Json>
  static void to_json(Json& j, E value) {
    if constexpr (std::is_same_v<E, norvane::ResultType>) {
      j = norvane::resultCode(value);
    } else {
      j = std::string(norvane::enumWord(value));
    }
  }

  template <class Json>
  static void from_json(const Json& j, E& value) {
    if constexpr (std::is_same_v<E, norvane::ResultType>) {
      if (j.is_number_integer() && j.template get<long long>() == 0) {
        value = norvane::ResultType::success;
      } else if (j.is_number_integer() && j.template get<long long>() == -1) {
        value = norvane::ResultType::error;
      } else {
        throw norvane::FormatError("\"" + j.dump() + "\" is not a ResultType; accepted: 0, -1");
      }
    } else {
      if (!j.is_string()) {
        throw norvane::FormatError(j.dump() + " is not a " + std::string(norvane::enumTypeName(E{})) +
                                   " word; accepted: " + norvane::enumAcceptedWords<E>());
      }
      value = norvane::enumFromWordOrThrow<E>(j.template get_ref<const std::string&>());
    }
  }
};

}  // namespace nlohmann
