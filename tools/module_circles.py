#!/usr/bin/env python3
"""Prints the circles of modules that use each other in brovan/src, trelis/src and common.

A module is one object file. Module A uses module B when A needs a symbol that B defines
(read with `nm` from the object files of a build); a circle is a strongly connected component
of that use graph, a set of modules each of which reaches every other one through uses. Only
symbols that one object file of a program defines count: inline functions and template
instances that several files carry (weak and unique symbols) are left out. Each program is
read on its own (its core, its s1 build's own files and common/, whose modules are named
with the program: each program links common/ to its own definitions).

The objects must be plain machine code, so the build must not use link-time optimisation:

    cmake -S . -B build-nolto -G Ninja -DCMAKE_BUILD_TYPE=Release \\
          -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DBUILD_TESTS=OFF
    cmake --build build-nolto -j 4
    tools/module_circles.py build-nolto              # every circle of more than four modules
    tools/module_circles.py build-nolto --max 4      # the same, exit status 1 if there is one
    tools/module_circles.py build-nolto --why        # with the uses that close each circle

--min N lists circles of more than N modules (default 4); --max N lists the same and ends with
status 1 when there is one. --why prints, inside each circle, every use with one of the symbols
behind it.
"""
import argparse
import collections
import os
import subprocess
import sys

PROGRAMS = ('brovan', 'trelis')


def objects_of(build, program):
    """The object files of one program's s1 build: source path -> object path."""
    found = {}
    for target in (program + '_core.dir', program + '_s1.dir', 'common.dir'):
        top = os.path.join(build, 'CMakeFiles', target)
        for root, _, files in os.walk(top):
            for name in files:
                if name.endswith('.cpp.o'):
                    path = os.path.join(root, name)
                    source = os.path.relpath(path, top)[:-len('.o')]
                    if source.endswith('/main.cpp'):
                        continue
                    if source.startswith('common/'):
                        source += ' [in %s]' % program   # each program links its own copy
                    found[source] = path
    return found


def symbols(path):
    """(defined, needed) sets of global symbols of one object file."""
    out = subprocess.run(['nm', '-P', path], capture_output=True, text=True, check=True).stdout
    defined, needed = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == 'U':
            needed.add(name)
        elif kind in 'TDBRGSC':   # global definitions; weak (W, V), unique (u) and locals left out
            defined.add(name)
    return defined, needed


def use_graph(build):
    """{module: {used module: [symbols]}} over both programs."""
    graph = collections.defaultdict(lambda: collections.defaultdict(list))
    for program in PROGRAMS:
        objects = objects_of(build, program)
        if not objects:
            sys.exit('module_circles: no object files of %s under %s (a non-IPO build?)' % (program, build))
        table = {source: symbols(path) for source, path in objects.items()}
        owners = collections.defaultdict(list)
        for source, (defined, _) in table.items():
            for name in defined:
                owners[name].append(source)
        for source, (_, needed) in table.items():
            graph[source]
            for name in sorted(needed):
                places = owners.get(name, [])
                if len(places) == 1 and places[0] != source:
                    graph[source][places[0]].append(name)
    return graph


def circles(graph):
    """The strongly connected components (Tarjan, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                found.append(sorted(component))
    return found


def demangle(names):
    try:
        out = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True,
                             check=True).stdout
        return out.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def main():
    parser = argparse.ArgumentParser(description='Circles of modules that use each other.')
    parser.add_argument('build', help='a build folder made without link-time optimisation')
    parser.add_argument('--min', type=int, default=4, help='list circles of more than N modules')
    parser.add_argument('--max', type=int, help='as --min, and exit with status 1 if one is listed')
    parser.add_argument('--why', action='store_true', help='print the uses inside each circle')
    args = parser.parse_args()
    limit = args.max if args.max is not None else args.min

    graph = use_graph(args.build)
    big = [c for c in circles(graph) if len(c) > limit]
    big.sort(key=lambda c: (-len(c), c))
    print('%d modules, %d uses; %d circle(s) of more than %d modules'
          % (len(graph), sum(len(v) for v in graph.values()), len(big), limit))
    for number, component in enumerate(big, 1):
        print('circle %d: %d modules' % (number, len(component)))
        members = set(component)
        for source in component:
            print('  ' + source)
            if args.why:
                for used in sorted(graph[source]):
                    if used in members:
                        names = graph[source][used]
                        print('      -> %s (%s%s)' % (used, demangle(names[:1])[0],
                                                     ', +%d more' % (len(names) - 1) if len(names) > 1 else ''))
    return 1 if args.max is not None and big else 0


if __name__ == '__main__':
    sys.exit(main())
