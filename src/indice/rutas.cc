#include "indice/rutas.h"
