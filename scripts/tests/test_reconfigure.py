#!/usr/bin/env python3
"""A second configure run with nothing changed gives every build step the command of the
first, so a build after it (scripts/run and scripts/test configure a new build folder,
and the build configures again whenever a CMakeLists.txt or a globbed folder changes)
builds nothing. Configures a fresh folder twice, as lib.sh does, and compares the
commands ninja would run; prints the ones that changed and exits 1.
Arguments: the source folder, cmake, ninja."""
import os
import shutil
import subprocess
import sys
import tempfile


def commands(cmake, ninja, source, build, first):
    args = [cmake, '-S', source, '-B', build]
    if first:
        args += ['-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo', '-DCMAKE_MAKE_PROGRAM=' + ninja]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=300)
    out = subprocess.run([ninja, '-C', build, '-t', 'commands', 'all'], check=True,
                         capture_output=True, text=True, timeout=120).stdout
    return out.splitlines()


def main():
    source, cmake, ninja = sys.argv[1:4]
    build = tempfile.mkdtemp(prefix='reconfigure-')
    try:
        first = commands(cmake, ninja, source, build, True)
        second = commands(cmake, ninja, source, build, False)
    finally:
        shutil.rmtree(build, ignore_errors=True)
    changed = sorted(set(first) ^ set(second))
    for line in changed[:20]:
        print(('first:  ' if line in first else 'second: ') + line[:2000])
    if len(changed) > 20:
        print('... %d more' % (len(changed) - 20))
    if not first:
        print('no build commands')
        return 1
    return 1 if changed else 0


if __name__ == '__main__':
    sys.exit(main())
