#!/usr/bin/perl
# Writes the test databases of the kinds MaxMind's test files lack into the
# folder given as the only argument.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;
use MaxMind::DB::Writer::Serializer;

my $dir = shift or die "usage: $0 DIR\n";

# Records (and array elements) that are a bare text, an array or a map,
# whatever type the writer expected there.
{
  no warnings 'redefine';
  my $orig = \&MaxMind::DB::Writer::Serializer::store_data;
  *MaxMind::DB::Writer::Serializer::store_data = sub {
    my ($self, $type, $data, @rest) = @_;
    return $orig->($self, 'map', $data) if ref $data eq 'HASH' && $type ne 'map';
    return $orig->($self, 'array', $data, 'utf8_string') if ref $data eq 'ARRAY';
    return $orig->($self, 'utf8_string', $data) if $type eq 'map' && !ref $data;
    return $orig->($self, $type, $data, @rest);
  };
}

sub write_db {
  my ($name, $type, %networks) = @_;
  my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => $type,
    languages             => ['en'],
    description           => { en => 'Norvane test database' },
    map_key_type_callback => sub { 'utf8_string' },
    alias_ipv6_to_ipv4    => 1,
    remove_reserved_networks => 0,
  );
  $tree->insert_network($_, $networks{$_}) for sort keys %networks;
  open my $fh, '>:raw', "$dir/$name" or die "$dir/$name: $!";
  $tree->write_tree($fh);
  close $fh or die;
}

write_db('sing.mmdb', 'sing-geoip', '1.2.3.0/24' => 'cn', '5.6.7.0/24' => '', '2001:db8::/32' => 'CN');
write_db('codelist.mmdb', 'Harlix-geoip0', '1.2.3.0/24' => ['cn', 'hk'], '5.6.7.0/24' => 'us',
         '9.9.9.0/24' => [], '7.7.7.0/24' => ['jp', { x => 'y' }, ['a', 'b'], 'kr']);
write_db('ipinfo.mmdb', 'ipinfo generic_asn_free.mmdb',
         '1.1.1.0/24' => { asn => 'AS13335', name => 'Cloudflare, Inc.' },
         '2.2.2.0/24' => { asn => 'A', name => 'Short' });
