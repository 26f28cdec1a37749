#!/usr/bin/env bash
# Stages the module tree with the build's install rules and checks it is
# complete; then spoils a fresh copy in each way the check must catch.
# install_tree_test.sh CMAKE BUILD_DIR [--arm]
set -euo pipefail
cmake=$1
build=$2
arm=${3:-}
check=$(cd "$(dirname "$0")/.." && pwd)/scripts/check-install.sh
stage=$build/stage-test
good=$stage/good
rm -rf "$stage"
"$cmake" --install "$build" --prefix "$good" >/dev/null
"$check" "$good" $arm

spoil() {  # spoil WHAT COMMAND...: the check must refuse the spoilt tree
  local what=$1 tree=$stage/spoilt
  shift
  rm -rf "$tree"
  cp -a "$good" "$tree"
  (cd "$tree/app" && "$@")
  if "$check" "$tree" $arm 2>/dev/null; then
    echo "check accepted a tree with $what" >&2
    exit 1
  fi
}
spoil "a backup missing" rm ConfigFileBackup_cp.txt
spoil "an extra file" touch shadow.txt
spoil "a controller that cannot run" chmod a-x j6
spoil "a controller that is no program" cp app.sh j6
spoil "a start script without the controller line" sed -i 8d app.sh
spoil "a changed factory file" sed -i '20s/.*/MaskAngle:99\r/' ConfigFileBackup.txt
spoil "a configuration file with LF line ends" sed -i 's/\r$//' ConfigFile.txt
if [ "$arm" = --arm ]; then
  spoil "a controller for the PC" cp /bin/true j6
fi
rm -rf "$stage"
echo "install tree checks passed"
