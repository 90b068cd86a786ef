#include "containers/list_instances.h"

namespace vq {

#define VQ_BUILD_SORTED_KEYED(K, V) template class TVqSortedList<K, V>;

VQ_LIST_SORTED_KEYED_INSTANCES(VQ_BUILD_SORTED_KEYED)
// The base of (GUID, int32) is built with its unsorted list.
template class TVqBaseList<int64_t, int32_t>;

}  // namespace vq
