// Reads InfluxDB line protocol on standard input with InfluxDB's own parser (the models package
// of its 1.x client, Debian's golang-github-influxdata-influxdb1-client-dev) and writes each point
// as one JSON object: measurement, tags, fields (integers as JSON numbers, with "types" saying
// which were integers) and the time in nanoseconds. A line the parser refuses ends it with
// status 1 and the parser's message.
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"os"

	"github.com/influxdata/influxdb1-client/models"
)

func main() {
	input, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	points, err := models.ParsePoints(input)
	if err != nil {
		fmt.Fprintln(os.Stderr, "parse:", err)
		os.Exit(1)
	}
	out := json.NewEncoder(os.Stdout)
	for _, p := range points {
		fields, err := p.Fields()
		if err != nil {
			fmt.Fprintln(os.Stderr, "fields:", err)
			os.Exit(1)
		}
		tags := map[string]string{}
		for _, t := range p.Tags() {
			tags[string(t.Key)] = string(t.Value)
		}
		types := map[string]string{}
		for k, v := range fields {
			switch v.(type) {
			case int64:
				types[k] = "integer"
			case uint64:
				types[k] = "unsigned"
			case float64:
				types[k] = "float"
			case bool:
				types[k] = "boolean"
			case string:
				types[k] = "string"
			}
		}
		out.Encode(map[string]interface{}{
			"measurement": string(p.Name()),
			"tags":        tags,
			"fields":      fields,
			"types":       types,
			"time_ns":     p.UnixNano(),
		})
	}
}
