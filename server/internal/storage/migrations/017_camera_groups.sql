-- +goose Up
CREATE TABLE camera_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL DEFAULT '',
    color TEXT NOT NULL DEFAULT '',
    schedule TEXT NOT NULL DEFAULT '{"mode":"always"}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE camera_group_members (
    group_id TEXT NOT NULL REFERENCES camera_groups(id) ON DELETE CASCADE,
    camera_id TEXT NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    PRIMARY KEY (group_id, camera_id)
);

CREATE INDEX idx_camera_group_members_camera_id ON camera_group_members(camera_id);

CREATE TABLE group_camera_groups (
    group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    camera_group_id TEXT NOT NULL REFERENCES camera_groups(id) ON DELETE CASCADE,
    PRIMARY KEY (group_id, camera_group_id)
);

CREATE INDEX idx_group_camera_groups_group_id ON group_camera_groups(group_id);

-- Every tag becomes a camera group of that name (an existing one is reused).
INSERT OR IGNORE INTO camera_groups (id, name, description, color, schedule, created_at, updated_at)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6))), tag, '', '', '{"mode":"always"}', (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
FROM (SELECT DISTINCT tag FROM camera_tags ORDER BY tag);

INSERT OR IGNORE INTO camera_group_members (group_id, camera_id)
SELECT g.id, t.camera_id FROM camera_tags t JOIN camera_groups g ON g.name = t.tag;

INSERT OR IGNORE INTO group_camera_groups (group_id, camera_group_id)
SELECT gt.group_id, g.id FROM group_camera_tags gt JOIN camera_groups g ON g.name = gt.tag;

-- Child tables only: dropping them cascades into nothing.
DROP TABLE group_camera_tags;
DROP TABLE camera_tags;
