// The list instances built once in the containers library (list_instances.cpp), so the
// units that use them do not instantiate them again.
#pragma once

#include <cstdint>
#include <string>

#include "containers/keyed_list.h"
#include "containers/list.h"
#include "containers/sorted_list.h"
#include "core/guid.h"
#include "core/network_address.h"

// X(item) for item lists, XK(key, value) for keyed lists.
#define VQ_LIST_ITEM_INSTANCES(X) \
  X(std::string)                  \
  X(std::u16string)               \
  X(int64_t)                      \
  X(int32_t)                      \
  X(void*)                        \
  X(vq::TGUID)

// One entry drives both the extern declaration below and the definition in
// list_instances_keyed.cpp. A pair may stand here only once, because a class may have only one
// explicit instantiation definition in a program.
#define VQ_LIST_KEYED_INSTANCES(XK)   \
  XK(std::string, void*)              \
  XK(std::string, int32_t)            \
  XK(std::string, std::string)        \
  XK(std::string, std::u16string)     \
  XK(std::u16string, std::u16string)  \
  XK(int32_t, int32_t)                \
  XK(int32_t, std::u16string)         \
  XK(int32_t, int64_t)                \
  XK(vq::TGUID, int32_t)              \
  XK(vq::TGUID, std::string)          \
  XK(vq::TGUID, bool)                 \
  XK(void*, int32_t)                  \
  XK(void*, vq::TVqNetworkAddress)    \
  XK(vq::TVqNetworkAddress, vq::IVqListPtr<void*>)

// A type added here must also stand in VQ_LIST_ITEM_INSTANCES, which declares and builds its
// TVqBaseList<T>.
#define VQ_LIST_SORTED_ITEM_INSTANCES(X) \
  X(std::u16string)                      \
  X(vq::TGUID)

// (TGUID, int32_t) gets its base built through the keyed list above; (int64_t, int32_t) is not
// there, so list_instances_sorted.cpp builds that base by itself.
#define VQ_LIST_SORTED_KEYED_INSTANCES(XK) \
  XK(vq::TGUID, int32_t)                   \
  XK(int64_t, int32_t)

namespace vq {

#define VQ_EXTERN_ITEM(T)                  \
  extern template class TVqBaseList<T>;    \
  extern template class TVqList<T>;
#define VQ_EXTERN_KEYED(K, V)                 \
  extern template class TVqBaseList<K, V>;    \
  extern template class TVqList<K, V>;
#define VQ_EXTERN_SORTED_ITEM(T) extern template class TVqSortedList<T>;
// For (TGUID, int32_t) this repeats the base declaration of VQ_EXTERN_KEYED, which is allowed for
// declarations but not for definitions.
#define VQ_EXTERN_SORTED_KEYED(K, V)          \
  extern template class TVqBaseList<K, V>;    \
  extern template class TVqSortedList<K, V>;

VQ_LIST_ITEM_INSTANCES(VQ_EXTERN_ITEM)
VQ_LIST_KEYED_INSTANCES(VQ_EXTERN_KEYED)
VQ_LIST_SORTED_ITEM_INSTANCES(VQ_EXTERN_SORTED_ITEM)
VQ_LIST_SORTED_KEYED_INSTANCES(VQ_EXTERN_SORTED_KEYED)

#undef VQ_EXTERN_ITEM
#undef VQ_EXTERN_KEYED
#undef VQ_EXTERN_SORTED_ITEM
#undef VQ_EXTERN_SORTED_KEYED

}  // namespace vq
