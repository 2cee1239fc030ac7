#include "instalar/cliente_http.h"
