#!/bin/sh
# tftpd-hpa conflicts with atftpd as a Debian package, so its server is unpacked into the
# build directory instead: <build>/peers/root/usr/sbin/in.tftpd. Usage: fetch_tftpd_hpa.sh BUILD_DIR
set -e
build=${1:?build directory}
mkdir -p "$build/peers"
cd "$build/peers"
[ -x root/usr/sbin/in.tftpd ] && exit 0
apt-get download tftpd-hpa
dpkg -x tftpd-hpa_*.deb root
