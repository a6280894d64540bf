/*
 * Copies page objects deeply, so that a clone shares no buffer with its source and a secure
 * payload stays in secure memory; a failed copy returns its error.
 */
#include "tarnel_api/file_format/payload.h"

namespace tarnel::file_format {

Result<PagePayload> PagePayload::try_clone() const {
  if (const Plain* p = plain_bytes()) return PagePayload(Plain(*p));
  auto copy = std::get<Secure>(value_).try_clone();
  if (!copy) return std::unexpected(Error(copy.error()));
  return PagePayload(std::move(*copy));
}

Result<PageObject> PageObject::try_clone() const {
  auto copy = payload.try_clone();
  if (!copy) return std::unexpected(copy.error());
  return PageObject{std::move(*copy), id, kind};
}

}  // namespace tarnel::file_format
