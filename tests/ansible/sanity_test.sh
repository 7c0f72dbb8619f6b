#!/bin/sh
# ansible-test sanity on the collection, from a copy of it (ansible-test
# writes its results beside the sources), and ansible-doc on each module.
#
#   sanity_test.sh COLLECTION_SOURCE
#
# The sanity tests that run in a virtual environment of their own
# (ansible-doc, import, pep8, pylint, runtime-metadata, validate-modules,
# yamllint) need pip fetched from the network to set it up, so they are
# left out; ansible-doc below reads every module's documentation instead.
set -eu
source_dir="$1"
for tool in ansible-test ansible-doc; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not installed (Debian package ansible-core; ./run test installs ansible)"
    exit 77
  fi
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
copy="$work/ansible_collections/kelvane/parameters"
mkdir -p "$copy"
cp -R "$source_dir/." "$copy"
rm -rf "$copy/tests/output"
cd "$copy"
# The Python that ansible-test itself runs on (its #! line).
python="$(sed -n '1s/^#! *//p' "$(command -v ansible-test)")"
ansible-test sanity --local --python "$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
  --skip-test ansible-doc --skip-test import --skip-test pep8 --skip-test pylint \
  --skip-test runtime-metadata --skip-test validate-modules --skip-test yamllint
: >"$work/ansible.cfg"
for module in parameter parameters parameter_info; do
  out="$(ANSIBLE_COLLECTIONS_PATH="$work" ANSIBLE_CONFIG="$work/ansible.cfg" HOME="$work" \
    ansible-doc -t module "kelvane.parameters.$module" 2>&1)" || true
  case "$out" in
    *"> KELVANE.PARAMETERS.$(echo "$module" | tr a-z A-Z)"*) ;;
    *) echo "ansible-doc kelvane.parameters.$module:"; echo "$out"; exit 1 ;;
  esac
  case "$out" in
    *WARNING*|*ERROR*) echo "ansible-doc kelvane.parameters.$module:"; echo "$out"; exit 1 ;;
  esac
done
echo "1 passed, 0 failed"
