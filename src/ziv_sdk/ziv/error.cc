// Texts of the request pipeline's errors.
#include "ziv_sdk/ziv/error.h"

namespace tarn::ziv {

std::string ZivServiceError::ToString() const {
  return "[Code: " + Code + "; Message: " + Message + "; RequestId: " + RequestId + "]";
}

// The kind decides which member holds the text. Both kTransport and kOther fall to the default
// branch, since their texts share other_.
std::string ZivError::ToString() const {
  switch (kind_) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kClient:
      return client_.ToString();
    case Kind::kService:
      return service_.ToString();
    default:
      return other_;
  }
}

}  // namespace tarn::ziv
