#include "indice/registros.h"
