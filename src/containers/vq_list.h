// The locked list family in one include: item lists, keyed lists, object lists, sorted
// lists, string lists and the lockable dictionary.
#pragma once

#include "containers/keyed_list.h"
#include "containers/list.h"
#include "containers/list_instances.h"
#include "containers/lockable_dictionary.h"
#include "containers/sorted_list.h"
#include "containers/string_list.h"
