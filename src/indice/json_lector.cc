#include "indice/json_lector.h"
