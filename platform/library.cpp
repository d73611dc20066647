/*
 * Holds one dlopen handle: Load closes any previous handle before opening, so a failed or
 * null-path load leaves the object empty, and Swap closes the receiver's handle before taking the
 * other's.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace Tarvek {
namespace Platform {

Result Library::Load(const char* pPath) {
  Close();
  if (pPath != nullptr) {
    m_pHandle = dlopen(pPath, RTLD_LAZY);
  }
  if (m_pHandle == nullptr) {
    // Clears the loader's pending error text so a later dlerror call does not report this failure.
    dlerror();
    return Result::FileNotFound;
  }
  return Result::Success;
}

void* Library::GetFunction(const char* pName) const {
  if (m_pHandle == nullptr || pName == nullptr) {
    return nullptr;
  }
  return dlsym(m_pHandle, pName);
}

void Library::Close() {
  if (m_pHandle != nullptr) {
    dlclose(m_pHandle);
    m_pHandle = nullptr;
  }
}

void Library::Swap(Library* pOther) {
  if (pOther == nullptr || pOther == this) {
    return;
  }
  Close();
  m_pHandle = pOther->m_pHandle;
  pOther->m_pHandle = nullptr;
}

}  // namespace Platform
}  // namespace Tarvek
