/*
 * Rethrows a captured exception so that the first matching handler can pick its text: toString()
 * for the listed types, what() for other standard exceptions.
 */
#include "storage/error_text.h"

#include "core/errors.h"
#include "kest/kest_error.h"

namespace varnel {

std::string errorTextForm(const std::exception_ptr& error) {
  try {
    // A null pointer skips the rethrow and reaches the final return, as does a thrown object no
    // typed handler matches.
    if (error) std::rethrow_exception(error);
  } catch (const OwnMessageNotCachedError& e) {
    return e.toString();
  } catch (const StateError& e) {
    return e.toString();
  } catch (const RangeError& e) {  // before ArgumentError: its text form adds the value
    return e.toString();
  } catch (const ArgumentError& e) {
    return e.toString();
  } catch (const FormatError& e) {
    return e.toString();
  } catch (const TypeError& e) {
    return e.toString();
  } catch (const CryptoException& e) {
    return e.toString();
  } catch (const kest::KestError& e) {
    return e.toString();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace varnel
