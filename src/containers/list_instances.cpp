/*
 * Holds the explicit instantiations of the item lists that the header declares extern.
 */
#include "containers/list_instances.h"

namespace vq {

#define VQ_BUILD_ITEM(T)          \
  template class TVqBaseList<T>;  \
  template class TVqList<T>;
// No base here: both sorted types already get theirs through VQ_BUILD_ITEM.
#define VQ_BUILD_SORTED_ITEM(T) template class TVqSortedList<T>;

VQ_LIST_ITEM_INSTANCES(VQ_BUILD_ITEM)
VQ_LIST_SORTED_ITEM_INSTANCES(VQ_BUILD_SORTED_ITEM)

}  // namespace vq
