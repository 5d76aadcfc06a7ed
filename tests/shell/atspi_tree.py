#!/usr/bin/env python3
"""Prints, as JSON, every tree of a running program as a screen reader gets it
through AT-SPI: the tree's name and, for each of its items, the name, the
level and whether it is expanded (null when it cannot be).

Usage: atspi_tree.py PID. Prints [] when the program shows no tree yet.
"""
import json
import sys

import pyatspi


def level_of(node):
    try:
        attributes = dict(a.split(':', 1) for a in node.getAttributes() if ':' in a)
    except Exception:
        return None
    return int(attributes['level']) if attributes.get('level', '').isdigit() else None


def item_of(node):
    states = node.getState()
    expanded = None
    if states.contains(pyatspi.STATE_EXPANDABLE):
        expanded = states.contains(pyatspi.STATE_EXPANDED)
    return {'name': node.name, 'level': level_of(node), 'expanded': expanded}


def walk(node, depth=0):
    """Every accessible below `node`, the web page's included, depth first."""
    if node is None or depth > 60:
        return
    yield node
    for index in range(node.childCount):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    trees = []
    for app in desktop:
        if app is None or app.get_process_id() != pid:
            continue
        for node in walk(app):
            if node.getRole() != pyatspi.ROLE_TREE:
                continue
            items = [item_of(n) for n in walk(node) if n.getRole() == pyatspi.ROLE_TREE_ITEM]
            trees.append({'name': node.name, 'items': items})
    print(json.dumps(trees, ensure_ascii=False))


if __name__ == '__main__':
    main()
