#include "app/views/connection/synced_list_model.h"
