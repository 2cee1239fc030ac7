#include "instalar/bajar_json.h"
