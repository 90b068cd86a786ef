/*
 * Builds the keyed lists and their bases that the header declares extern.
 */
#include "containers/list_instances.h"

namespace vq {

#define VQ_BUILD_KEYED(K, V)         \
  template class TVqBaseList<K, V>;  \
  template class TVqList<K, V>;

VQ_LIST_KEYED_INSTANCES(VQ_BUILD_KEYED)

}  // namespace vq
