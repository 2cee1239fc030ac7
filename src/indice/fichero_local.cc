#include "indice/fichero_local.h"
