#!/usr/bin/perl
# Reads a monitoring plugin's output on standard input and writes, as one JSON object, what the
# monitoring-plugins' own Perl library (Monitoring::Plugin, Debian's libmonitoring-plugin-perl)
# makes of it: the status word and text of the first line as the guidelines lay it out
# ("SERVICE STATUS - text | perfdata"), and each item of performance data as its parser reads it,
# with the status its threshold code gives the value. `items` counts the items as written, so
# that one the parser passes over shows.
use strict;
use warnings;
use JSON::PP;
use Monitoring::Plugin::Performance use_die => 1;

my $output = do { local $/; <STDIN> };
$output =~ s/\n\z//;
my %doc = (lines => scalar(split /\n/, $output, -1));
my ($text, $perf) = split /\|/, $output, 2;
$perf //= '';
if ($text =~ /\A(\S+) (OK|WARNING|CRITICAL|UNKNOWN) - (.+?)\s*\z/s) {
  @doc{qw(service status text)} = ($1, $2, $3);
}
my @written = $perf =~ /('[^']*'|[^ '=]+)=\S*/g;
$doc{items} = scalar @written;
my @parsed = Monitoring::Plugin::Performance->parse_perfstring($perf);
$doc{perf} = [
  map {
    my $t = $_->threshold;
    {
      label => $_->label,
      value => $_->value + 0,
      uom => $_->uom // '',
      warning => $t->warning->is_set ? "" . $t->warning : undef,
      critical => $t->critical->is_set ? "" . $t->critical : undef,
      min => $_->min,
      max => $_->max,
      status => $t->get_status($_->value),
    }
  } @parsed
];
print JSON::PP->new->canonical->encode(\%doc), "\n";
