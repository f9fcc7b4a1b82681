-- +goose Up
CREATE TABLE user_preferences (
    user_id TEXT PRIMARY KEY REFERENCES client_users(id) ON DELETE CASCADE,
    data TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL
);

-- +goose Down
DROP TABLE user_preferences;
