/*
 * Derives a new state from the current one; an outer optional holding an empty inner one clears
 * that field.
 */
#include "ui/models/auth_state.h"

namespace varnel {

AuthState AuthState::copyWith(Changes changes) const {
  AuthState next;
  next.status = changes.status.value_or(status);
  next.userId = changes.userId ? *changes.userId : userId;
  next.email = changes.email ? *changes.email : email;
  next.error = std::move(changes.error);
  next.profile = changes.profile ? *changes.profile : profile;
  return next;
}

}  // namespace varnel
