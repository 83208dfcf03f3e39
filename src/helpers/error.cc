/*
 * Builds errors as shared nodes linked by cause; wrapping shares the cause's node, and Is walks
 * the links comparing addresses, not texts.
 */
#include "helpers/error.h"

namespace tulmar::helpers {

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string text, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

const std::string& Error::text() const {
  // Static because a reference is returned and an empty error has no node to refer to.
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, not the end of a chain.
  if (!target.impl_) return impl_ == nullptr;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get())
    if (p == target.impl_.get()) return true;
  return false;
}

}  // namespace tulmar::helpers
