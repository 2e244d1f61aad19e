# Sourced by the Wine tests that need real code signatures: a throwaway PKI made with OpenSSL and
# Authenticode signing with osslsigncode. Nothing of it is kept: every run makes its own keys.
#
#   pki_make DIR        root (trusted by the tests) and root2 (never trusted); the issuing CAs
#                       "Microsoft ID Verified CS EOC CA 01" (under both roots), "Tobrinel Test
#                       Issuing CA" and "Microsoft ID" (too short to pass); the signing leaves
#                       ours (O=Tobrinel Ltd), other (O=Other Org), ours-wrong-ca, ours-short-ca and
#                       ours-untrusted
#   pki_sign DIR LEAF IN OUT   signs IN with LEAF (its chain included) into OUT

pki_signer=${TOBRINEL_TEST_SIGNER:-Tobrinel Ltd}

_pki_cert() {  # dir name subject issuer extensions chain-tail
  local d=$1 name=$2 subj=$3 issuer=$4 ext=$5 tail=$6
  openssl req -new -newkey rsa:2048 -nodes -keyout "$d/$name.key" -subj "$subj" \
    -out "$d/$name.csr" 2>/dev/null
  printf "$ext" >"$d/$name.ext"
  openssl x509 -req -in "$d/$name.csr" -CA "$d/$issuer.pem" -CAkey "$d/$issuer.key" \
    -CAcreateserial -days 30 -sha256 -extfile "$d/$name.ext" -out "$d/$name.pem" 2>/dev/null
  cat "$d/$name.pem" "$tail" >"$d/$name.chain"
}

_pki_ca() {  # dir name subject issuer
  _pki_cert "$1" "$2" "$3" "$4" 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' \
    "$1/$4.chain"
}

# The chain a signature carries: the leaf and its issuing CA (not the root).
_pki_leaf() {  # dir name subject issuer
  _pki_cert "$1" "$2" "$3" "$4" \
    'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    "$1/$4.pem"
}

_pki_root() {  # dir name cn
  local d=$1 name=$2 cn=$3
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/$name.key" -subj "/CN=$cn/O=Tobrinel Test" \
    -days 30 -sha256 -addext "basicConstraints=critical,CA:true" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$d/$name.pem" 2>/dev/null
  openssl x509 -in "$d/$name.pem" -outform der -out "$d/$name.der"
  : >"$d/$name.chain"
}

pki_make() {
  local d=$1
  mkdir -p "$d"
  _pki_root "$d" root "Tobrinel Test Root"
  _pki_root "$d" root2 "Tobrinel Untrusted Root"
  _pki_ca "$d" idv "/CN=Microsoft ID Verified CS EOC CA 01/O=Microsoft Corporation" root
  _pki_ca "$d" idv2 "/CN=Microsoft ID Verified CS EOC CA 01/O=Microsoft Corporation" root2
  _pki_ca "$d" otherca "/CN=Tobrinel Test Issuing CA/O=Tobrinel Test" root
  _pki_ca "$d" shortca "/CN=Microsoft ID/O=Tobrinel Test" root
  _pki_leaf "$d" ours "/CN=$pki_signer/O=$pki_signer/C=DE" idv
  _pki_leaf "$d" other "/CN=Other Org/O=Other Org/C=DE" idv
  _pki_leaf "$d" ours-wrong-ca "/CN=$pki_signer/O=$pki_signer/C=DE" otherca
  _pki_leaf "$d" ours-short-ca "/CN=$pki_signer/O=$pki_signer/C=DE" shortca
  _pki_leaf "$d" ours-untrusted "/CN=$pki_signer/O=$pki_signer/C=DE" idv2
}

pki_sign() {  # dir leaf in out
  local d=$1 leaf=$2 in=$3 out=$4
  rm -f "$out"
  osslsigncode sign -certs "$d/$leaf.chain" -key "$d/$leaf.key" -h sha256 -n "Tobrinel Setup" \
    -in "$in" -out "$out" >/dev/null
}

# A Windows path for a Unix one (Wine's Z: drive is the Unix root).
pki_winpath() {
  local p
  p=$(realpath "$1")
  echo "Z:${p//\//\\}"
}
