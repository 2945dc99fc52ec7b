#!/usr/bin/env python3
"""The network rooms include downward only: a file of a room names headers of its own
room or of rooms below it, never of one above. Prints each wrong include and exits 1."""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
# Each room and the rooms it may include; folders not listed here sit above them all.
BELOW = {
    'common': set(),
    'net': {'common'},
    'web': {'common', 'net'},
    'mwtp': {'common', 'net', 'web'},
    'discovery': {'common', 'net', 'web'},
    'mail': {'common', 'net', 'web', 'mwtp'},
}
ROOMS = {'net', 'web', 'mwtp', 'discovery'}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of_header(name):
    top = name.split('/')[0]
    if top in ROOMS:
        return top
    # A plain name of a room header is an include that bypasses the room's path.
    for room in ROOMS:
        if '/' not in name and os.path.isfile(os.path.join(ROOT, room, name)):
            return room + ' (without its room path)'
    return None


def main():
    wrong = []
    for room, allowed in BELOW.items():
        for folder, _, files in os.walk(os.path.join(ROOT, room)):
            for f in files:
                if not f.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(folder, f)
                for name in INCLUDE.findall(open(path, encoding='utf-8', errors='replace').read()):
                    target = room_of_header(name)
                    if target is None or target == room:
                        continue
                    if target.split(' ')[0] not in allowed or ' ' in target:
                        wrong.append('%s: includes "%s" (%s)' % (os.path.relpath(path, ROOT), name, target))
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == '__main__':
    sys.exit(main())
