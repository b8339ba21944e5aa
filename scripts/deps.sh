#!/usr/bin/env bash
# Installs the Debian 12 packages the tools and their tests need. Idempotent.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang pkg-config git
  libssl-dev openssl libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libpugixml-dev
  librdkafka-dev libmariadb-dev unixodbc-dev tdsodbc odbc-mariadb
  libgtest-dev libgmock-dev libcpp-httplib-dev
  default-jre-headless libzookeeper-java libzookeeper-mt-dev
  mariadb-server-core mariadb-client-core
  socat python3 iproute2 util-linux procps strace
  fuse3 libfuse3-dev
  golang-cfssl
  bind9-dnsutils dnsmasq-base
)
if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
