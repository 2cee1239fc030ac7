#include "plataforma/entorno.h"
