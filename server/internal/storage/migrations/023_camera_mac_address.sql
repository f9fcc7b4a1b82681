-- +goose Up
ALTER TABLE cameras ADD COLUMN mac_address TEXT DEFAULT '';

-- +goose Down
ALTER TABLE cameras DROP COLUMN mac_address;
