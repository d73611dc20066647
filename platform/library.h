#pragma once
// One dynamically loaded library; closed by the destructor.

#include "platform/result.h"

namespace Tarvek {
namespace Platform {

class Library {
 public:
  Library() = default;
  ~Library() { Close(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Lazy binding. FileNotFound on any failure.
  Result Load(const char* pPath);
  // Null when the symbol is missing or nothing is loaded.
  void* GetFunction(const char* pName) const;
  template <typename FunctionType>
  FunctionType GetFunction(const char* pName) const {
    return reinterpret_cast<FunctionType>(GetFunction(pName));
  }
  void Close();
  bool IsLoaded() const { return m_pHandle != nullptr; }
  // Takes over the other's handle (closing our own) and leaves it empty.
  void Swap(Library* pOther);

 private:
  void* m_pHandle = nullptr;
};

}  // namespace Platform
}  // namespace Tarvek
