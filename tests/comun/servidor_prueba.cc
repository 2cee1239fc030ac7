#include "comun/servidor_prueba.h"
