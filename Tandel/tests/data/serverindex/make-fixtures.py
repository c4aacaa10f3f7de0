#!/usr/bin/env python3
"""Writes the stored server-index fixtures of the folder-tree tests: JSON
document stores (one folder per document) of an index from before home
folders, of an index whose canvases lost their entries, and of two index
documents of one server. Run from this folder; the output is checked in."""
import base64
import json
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def text(value):
    data = value.encode('utf-8')
    return base64.b64encode(struct.pack('<I', len(data)) + data + b'\0' * (-len(data) % 4)).decode()


def integer(value):
    return base64.b64encode(struct.pack('<i', value)).decode()


def uid(prefix, n):
    return '%s-0000-4000-8000-%012d' % (prefix, n)


class Index:
    def __init__(self, doc_id, root_guid):
        self.id = doc_id
        self.root = root_guid
        self.nodes = [{'attributes': [{'name': 'owner', 'value': integer(1)}], 'id': root_guid, 'name': root_guid,
                       'parentId': '', 'type': 'server_index'}]

    def folder(self, parent, guid, folder_name, owner, name=None):
        attributes = []
        if folder_name is not None:
            attributes.append({'name': 'folder-name', 'value': text(folder_name)})
        if owner is not None:
            attributes.append({'name': 'owner', 'value': integer(owner)})
        self.nodes.append({'attributes': attributes, 'id': guid, 'name': name or guid, 'parentId': parent,
                           'type': 'server_index_folder'})
        return guid

    def entry(self, parent, guid, canvas_id, owner, preview=None):
        attributes = [{'name': 'canvas-id', 'value': text(canvas_id)}]
        if owner is not None:
            attributes.append({'name': 'owner', 'value': integer(owner)})
        if preview is not None:
            attributes.append({'name': 'preview', 'value': text(preview)})
        self.nodes.append({'attributes': attributes, 'id': guid, 'name': guid, 'parentId': parent,
                           'type': 'canvas_document'})
        return guid


# The JSON format versions of the two document types.
VERSIONS = {'server-index': '1', 'zorv-tessary': '0'}


def info(doc_id, doc_type, name, state='active_autosave', password=False):
    record = {'created': '2024-03-01T09:15:00Z', 'id': doc_id, 'modified': '2024-03-02T10:00:30Z', 'name': name,
              'size': '0', 'state': state, 'type': doc_type, 'version': VERSIONS[doc_type]}
    if password:
        record['main_password_scheme'] = 'bcrypt'
        record['main_password_salt'] = '$2b$12$abcdefghijklmnopqrstuu'
        record['main_password_hash'] = '$2b$12$abcdefghijklmnopqrstuuMNOPQRSTUVWXYZ0123456789abcde'
    return record


def write(folder, record, nodes, root):
    os.makedirs(folder)
    with open(os.path.join(folder, 'document-info.json'), 'w') as f:
        json.dump(record, f, indent=4, sort_keys=True)
        f.write('\n')
    with open(os.path.join(folder, 'document-nodes.json'), 'w') as f:
        json.dump({'nodes': nodes, 'rootNodeId': root}, f, sort_keys=True, separators=(',', ':'))


def store(name, indexes, canvases):
    root = os.path.join(HERE, name)
    shutil.rmtree(root, ignore_errors=True)
    for index in indexes:
        write(os.path.join(root, index.id), info(index.id, 'server-index', 'Server Index'), index.nodes, index.root)
    for canvas_id, canvas_name, state, password in canvases:
        guid = 'r' + canvas_id[1:]
        nodes = [{'attributes': [], 'id': guid, 'name': guid, 'parentId': '', 'type': 'tessary_shared_canvas'}]
        write(os.path.join(root, canvas_id), info(canvas_id, 'zorv-tessary', canvas_name, state, password), nodes,
              guid)


def canvas(n):
    return uid('c0000000', n)


def old_index():
    """An index from before home folders: no guest home, no templates folder,
    a root folder shown as "Templates", a root folder of the guest, canvases
    without entries, and password-protected canvases."""
    index = Index(uid('10000000', 0), uid('1f000000', 0))
    index.folder(index.root, uid('1a000000', 1), 'Templates', 1)
    projects = index.folder(index.root, uid('1a000000', 2), 'Projects', 100)
    secret = index.folder(index.root, uid('1a000000', 3), 'Secret', 5)
    index.entry(projects, uid('1e000000', 1), canvas(1), 100)
    index.entry(secret, uid('1e000000', 2), canvas(2), 5)
    index.entry(secret, uid('1e000000', 3), canvas(3), 5)
    store('old', [index], [
        (canvas(1), 'Kept', 'active_autosave', False),
        (canvas(2), 'Locked', 'active_autosave', True),
        (canvas(3), 'Locked and archived', 'archived', True),
        (canvas(4), 'Loose', 'active_autosave', False),
        (canvas(5), 'Loose and archived', 'archived', False),
        (canvas(6), 'Detached locked and archived', 'archived', True),
    ])


def lost_entries():
    """An index repaired before (guest home and templates folder there) whose
    canvases lost their entries, with root folders shown as "Templates" and
    "Templates.old"."""
    index = Index(uid('20000000', 0), uid('2f000000', 0))
    home = index.folder(index.root, uid('2a000000', 1), 'Guest', 100, name='100')
    index.folder(home, uid('2a000000', 2), 'Trash', 100, name='trash.100')
    index.folder(index.root, uid('2a000000', 3), 'Templates', 1)
    index.folder(index.root, uid('2a000000', 4), 'Templates.old', 1)
    index.entry(home, uid('2e000000', 1), canvas(11), 100)
    store('lost', [index], [
        (canvas(11), 'Listed', 'active_autosave', False),
        (canvas(12), 'Lost', 'active_autosave', False),
        (canvas(13), 'Lost and archived', 'archived', False),
    ])


def doubled():
    """Two index documents of one server. The main one ("b") lists six live
    canvases, the other ("a") five; some canvases only "a" lists."""
    main = Index(uid('3b000000', 0), uid('3f000000', 0))
    team = main.folder(main.root, uid('3a000000', 1), 'Team', 9)
    lost = main.folder(main.root, uid('3a000000', 2), 'Lost & Found', 1)
    home = main.folder(main.root, uid('3a000000', 3), 'User 7', 7, name='7')
    trash = main.folder(home, uid('3a000000', 4), 'Trash', 7, name='trash.7')
    main.entry(main.root, uid('3e000000', 1), canvas(21), 6)
    main.entry(main.root, uid('3e000000', 2), canvas(22), 6, preview='bb')
    main.entry(main.root, uid('3e000000', 3), canvas(23), 6)
    main.entry(lost, uid('3e000000', 4), canvas(24), 1)
    main.entry(trash, uid('3e000000', 5), canvas(25), 7)
    main.entry(main.root, uid('3e000000', 6), canvas(26), 6)
    main.entry(team, uid('3e000000', 8), canvas(28), 9)
    main.entry(main.root, uid('3e000000', 10), canvas(30), 6)

    other = Index(uid('3c000000', 0), uid('4f000000', 0))
    other_team = other.folder(other.root, uid('4a000000', 1), 'Team', 9)
    plans = other.folder(other_team, uid('4a000000', 2), 'Plans', 8)
    broken = other.folder(other.root, uid('4a000000', 3), 'Broken', None)
    other.entry(other.root, uid('4e000000', 1), canvas(21), 6, preview='00ff')
    other.entry(other.root, uid('4e000000', 2), canvas(22), 6, preview='aa')
    other.entry(plans, uid('4e000000', 4), canvas(24), 5)
    other.entry(other_team, uid('4e000000', 7), canvas(27), 4)
    other.entry(broken, uid('4e000000', 9), canvas(29), 3)
    store('doubled', [main, other], [
        (canvas(21), 'No preview', 'active_autosave', False),
        (canvas(22), 'Own preview', 'active_autosave', False),
        (canvas(23), 'Main only', 'active_autosave', False),
        (canvas(24), 'Found again', 'active_autosave', False),
        (canvas(25), 'In trash', 'active_autosave', False),
        (canvas(26), 'Archived outside trash', 'archived', False),
        (canvas(27), 'report', 'active_autosave', False),
        (canvas(28), 'Report', 'active_autosave', False),
        (canvas(29), 'Ownerless folder', 'active_autosave', True),
        (canvas(30), 'Main only too', 'active_autosave', False),
    ])


old_index()
lost_entries()
doubled()
