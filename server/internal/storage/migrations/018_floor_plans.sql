-- +goose Up
CREATE TABLE floor_plans (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    cameras TEXT NOT NULL DEFAULT '[]',
    elements TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- +goose Down
DROP TABLE floor_plans;
