/*
 * Keeps each fixed error in a function-local static, so an accessor returns the same object on
 * every call, and defines the destructors of the store interfaces.
 */
#include "agent/operation/store.h"

namespace zarn::store {

const Error& LockTimeout() {
  static const Error error = NewError("store file lock wait timed out");
  return error;
}

const Error& InvalidStore() {
  static const Error error = NewError("invalid store file");
  return error;
}

const Error& StoreFull() {
  static const Error error = NewError("store map is full");
  return error;
}

const Error& StoreClosed() {
  static const Error error = NewError("store is closed");
  return error;
}

const Error& ReadOnly() {
  static const Error error = NewError("store is read-only");
  return error;
}

// Defined out of line to give each interface's virtual table one home.
Cursor::~Cursor() = default;
Bucket::~Bucket() = default;
Transaction::~Transaction() = default;
Store::~Store() = default;

}  // namespace zarn::store
