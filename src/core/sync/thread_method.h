// Method pointers: an object and one of its parameterless operations, called without any
// virtual dispatch. Not reference counted: whoever keeps one also keeps the object alive.
#pragma once

namespace vq {

struct TThreadMethod {
  void* Object = nullptr;
  void (*Code)(void*) = nullptr;

  void operator()() const { Code(Object); }
  explicit operator bool() const noexcept { return Code != nullptr; }
  bool operator==(const TThreadMethod&) const = default;
};

// The begin-write operation of a read/write lock: true when no other thread wrote between the
// request and the grant.
struct TVqMREWBeginWriteMethod {
  void* Object = nullptr;
  bool (*Code)(void*) = nullptr;

  bool operator()() const { return Code(Object); }
  explicit operator bool() const noexcept { return Code != nullptr; }
};

// Binds a member function of T to a TThreadMethod without allocation.
template <class T, void (T::*M)()>
TThreadMethod MakeThreadMethod(T* object) {
  return {object, [](void* o) { (static_cast<T*>(o)->*M)(); }};
}

inline void NoOperation(void*) {}
inline TThreadMethod NoOpThreadMethod() { return {nullptr, &NoOperation}; }

}  // namespace vq
