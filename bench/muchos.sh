# The many-files table of bench/medir (sourced by it with --muchos, after the
# build): where every cost per file and per folder shows, not the bytes.
#
# Variants (bench/generar_datos --muchos), each with a build 2 of 1% new:
#   plano    100,000 files of 1-64 KiB in 256 folders (about 1.5 GB);
#   hondo    10,000 such files, each 8-20 folders deep (about 70,000 folders);
#   iguales  100,000 empty files, one content (build 2: 1,000 of them get
#            1 KiB of new content each).
# For each, in the same run, on the same host (scripts/nginx, 16 workers):
#   par: instalar    curl --parallel-max 4, one transfer per file of build 1,
#                    into its path (--create-dirs), then sha256sum -c over
#                    them, then sync: the install's work done by the peers;
#   par: comprobar   sha256sum over the same files, one after another;
#   par: actualizar  cp -al of that build 1 + curl --parallel-max 4 of the
#                    files whose content build 2 adds, into their paths
#                    (their links removed first) + sync;
#   lanzador         bench/instalar_bench: install, repair check, the read
#                    of the installed record, 1% update; each with its CPU
#                    time and its peak private memory (RssAnon).
# The peers' memory is the peak resident set of the largest of their
# processes. Then the ratios, launcher / peer, per variant.
# Uses $datos, $construccion, $publicar of bench/medir. TOVIRA_BENCH_LANZADOR
# names another instalar_bench to measure (one built from an earlier
# commit, for a before-and-after on the same data and machine).

mkdir -p "$datos"
nginx=$datos/nginx
web=$datos/web
parar() { scripts/nginx/parar "$nginx" || true; }
trap parar EXIT

ahora() { date +%s.%N; }
desde() { awk -v a="$1" -v b="$(ahora)" 'BEGIN { print b - a }'; }
# Runs the shell text $1 and prints its seconds and the peak resident set
# of the largest process it ran, in MiB.
medir_par() {
  python3 -c 'import resource, subprocess, sys, time
t = time.monotonic()
r = subprocess.run(["bash", "-c", sys.argv[1]])
t = time.monotonic() - t
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f %d" % (t, u.ru_maxrss // 1024))
sys.exit(r.returncode)' "$1"
}

inicio=$(ahora)
rm -rf "$web"
for v in $variantes; do
  case $v in plano | hondo | iguales) ;; *) echo "medir: variante desconocida: $v" >&2; exit 2 ;; esac
  marca="bench-datos/muchos $v 1"
  if [ "$(cat "$datos/$v/listo" 2>/dev/null)" != "$marca" ]; then
    rm -rf "$datos/$v" && mkdir -p "$datos/$v"
    echo "generando los datos de $v en $datos/$v..." >&2
    "$construccion/bench/generar_datos" --muchos "$v" "$datos/$v/juego-1" "$datos/$v/juego-2" >&2
    echo "$marca" >"$datos/$v/listo"
  fi
  for codigo in 1 2; do
    "$publicar" --carpeta "$datos/$v/juego-$codigo" --raiz "$web" --id "muchos-$v" --nombre "Muchos" \
      --codigo "$codigo" --ejecutable bin/juego >/dev/null
  done
done
echo "datos y publicación: $(desde "$inicio" | cut -c1-6) s" >&2

NGINX_TRABAJADORES=16 NGINX_REPARTIR=1 scripts/nginx/arrancar "$nginx" "$web" >/dev/null
direccion=$(cat "$nginx/direccion")
ca=$nginx/ca.crt
curl_comun=(--http1.1 --cacert "$ca" --fail -sS --no-progress-meter)
columnas='%-46s %9s %10s  %s\n'
resumen=()
carga_inicio=$(cut -d' ' -f1-3 /proc/loadavg)

for v in $variantes; do
  version_doc=$(ls "$web"/descargas/escritorio/juegos/muchos-$v/*/version.json)
  indices=$(dirname "$version_doc")/indices
  ruta_version=${version_doc#"$web"}
  medidas=$datos/$v/medidas
  rm -rf "$medidas" && mkdir -p "$medidas"
  # One line per file: ruta, bytes, sha256; and e's list, the files whose
  # content build 2 adds.
  python3 - "$indices/1.json" "$indices/2.json" "$medidas" <<'FIN'
import json, sys
uno = json.load(open(sys.argv[1]))["ficheros"]
dos = json.load(open(sys.argv[2]))["ficheros"]
d = sys.argv[3]
with open(d + "/ficheros.tsv", "w") as s:
    for f in uno:
        print(f["ruta"], f["bytes"], f["sha256"], sep="\t", file=s)
viejos = {f["sha256"] for f in uno}
with open(d + "/nuevos.tsv", "w") as s:
    for f in dos:
        if f["sha256"] not in viejos:
            print(f["ruta"], f["bytes"], f["sha256"], sep="\t", file=s)
FIN
  cuantos=$(wc -l <"$medidas/ficheros.tsv")
  bytes=$(awk -F'\t' '{ s += $2 } END { print s + 0 }' "$medidas/ficheros.tsv")
  bytes_nuevos=$(awk -F'\t' '{ s += $2 } END { print s + 0 }' "$medidas/nuevos.tsv")
  carpetas=$(awk -F'\t' '{ n = split($1, p, "/"); r = ""; for (i = 1; i < n; i++) { r = r "/" p[i]; c[r] = 1 } }
    END { print length(c) }' "$medidas/ficheros.tsv")
  # curl configs: every file of build 1 into its path below $1; build 2's new ones.
  configurar() {  # lista, carpeta de salida
    awk -F'\t' -v d="$direccion" -v o="$2" '{ printf "url = \"%s/descargas/escritorio/objetos/%s/%s\"\noutput = \"%s/%s\"\n",
      d, substr($3, 1, 2), $3, o, $1 }' "$1"
  }
  configurar "$medidas/ficheros.tsv" "$medidas/par-1" >"$medidas/curl-1.cfg"
  configurar "$medidas/nuevos.tsv" "$medidas/par-2" >"$medidas/curl-2.cfg"
  awk -F'\t' '{ print $3 "  " $1 }' "$medidas/ficheros.tsv" >"$medidas/esperado.txt"
  cut -f1 "$medidas/ficheros.tsv" | tr '\n' '\0' >"$medidas/rutas.0"
  cut -f1 "$medidas/nuevos.tsv" | tr '\n' '\0' >"$medidas/nuevos.0"

  filas=()
  fila() {  # nombre, segundos, nota
    filas+=("$(printf "$columnas" "$1" "$(printf '%.2f' "$2")" "" "$3")")
  }
  sync
  read -r t_pi m_pi < <(medir_par "curl --parallel --parallel-max 4 --create-dirs ${curl_comun[*]} -K '$medidas/curl-1.cfg' &&
    cd '$medidas/par-1' && sha256sum -c --quiet '$medidas/esperado.txt' && sync")
  fila "par: instalar (curl -Z 4 + sha256sum + sync)" "$t_pi" "pico $m_pi MiB"
  read -r t_pc m_pc < <(medir_par "cd '$medidas/par-1' && xargs -0 sha256sum <'$medidas/rutas.0' >/dev/null")
  fila "par: comprobar (sha256sum)" "$t_pc" "pico $m_pc MiB"
  sync
  read -r t_pa m_pa < <(medir_par "cp -al '$medidas/par-1' '$medidas/par-2' &&
    (cd '$medidas/par-2' && xargs -0 rm -f <'$medidas/nuevos.0') &&
    curl --parallel --parallel-max 4 --create-dirs ${curl_comun[*]} -K '$medidas/curl-2.cfg' && sync")
  fila "par: actualizar (cp -al + curl de lo nuevo + sync)" "$t_pa" "pico $m_pa MiB"
  rm -rf "$medidas/par-1" "$medidas/par-2"
  sync

  mapfile -t lanzador < <(SSL_CERT_FILE="$ca" "${TOVIRA_BENCH_LANZADOR:-$construccion/bench/instalar_bench}" \
    --version "$direccion$ruta_version" --indice-1 "$indices/1.json" --indice-2 "$indices/2.json" \
    --raiz "$medidas/juegos")
  filas+=("${lanzador[@]}")
  t_li= t_lc= t_la= m_li= m_lc= m_la=
  for linea in "${lanzador[@]}"; do
    nombre=${linea:0:46}
    tiempo=$(awk '{ print $1 }' <<<"${linea:46}")
    memoria=$(sed -nE 's/.*RssAnon ([0-9]+) MiB.*/\1/p' <<<"$linea")
    case $nombre in
      "lanzador: instalar"*) t_li=$tiempo m_li=$memoria ;;
      "lanzador: comprobar"*) t_lc=$tiempo m_lc=$memoria ;;
      "lanzador: actualizar"*) t_la=$tiempo m_la=$memoria ;;
    esac
  done
  echo
  echo "$v: $cuantos ficheros, $carpetas carpetas, $bytes bytes; build 2: $bytes_nuevos bytes nuevos en $(wc -l <"$medidas/nuevos.tsv") ficheros"
  printf "$columnas" "paso" "segundos" "MB/s" ""
  printf '%s\n' "${filas[@]}"
  razon() { awk -v x="$2" -v y="$3" 'BEGIN { if (x == "" || y == "" || y == 0) print "-"; else printf "%.2f×", x / y }'; }
  resumen+=("$(printf '%-8s %-11s %8s s %8s s %7s  %5s MiB %5s MiB' "$v" instalar "$t_li" "$t_pi" "$(razon x "$t_li" "$t_pi")" "$m_li" "$m_pi")")
  resumen+=("$(printf '%-8s %-11s %8s s %8s s %7s  %5s MiB %5s MiB' "$v" actualizar "$t_la" "$t_pa" "$(razon x "$t_la" "$t_pa")" "$m_la" "$m_pa")")
  resumen+=("$(printf '%-8s %-11s %8s s %8s s %7s  %5s MiB %5s MiB' "$v" comprobar "$t_lc" "$t_pc" "$(razon x "$t_lc" "$t_pc")" "$m_lc" "$m_pc")")
  rm -rf "$medidas/juegos"
done

echo
echo "el lanzador frente a sus pares (tiempo del lanzador / del par; objetivos: instalar ≤ 1.3× plano, ≤ 1.5× hondo;"
echo "actualizar ≤ 2×; comprobar ≤ 1.5×; memoria de instalar ≤ 96 MiB)"
printf '%-8s %-11s %10s %10s %7s  %9s %9s\n' variante paso lanzador par razón "lanzador" "par"
printf '%s\n' "${resumen[@]}"
echo
echo "$(nproc) CPU (carga media al empezar: $carga_inicio; al terminar: $(cut -d' ' -f1-3 /proc/loadavg)), $(uname -r), $(curl --version | head -n1 | cut -d' ' -f1-2)"
