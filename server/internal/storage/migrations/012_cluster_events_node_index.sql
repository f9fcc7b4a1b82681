-- +goose Up
CREATE INDEX idx_cluster_events_node ON cluster_events(node_origin);

-- +goose Down
DROP INDEX idx_cluster_events_node;
