#!/usr/bin/perl
# Fails when docs/configuration.md does not name a configuration section or key, an environment variable or
# a command-line option that the programs read, and names each one it lacks with the file that reads it.
# Perl because every Debian system has it (perl-base is essential), fresh CI machines included.
#
# The programs read their settings through a few calls with literal names, found here in the sources with
# their line breaks ignored, so that formatting does not hide a call:
#   ConfigStringKey/ConfigIntKey/ConfigBoolKey X{L"section", L"key", ...}   the catalogue and the collectors
#   GetSectionString(section, L"key"), tree.find(L"key"), Get...Option(L"key")   section and parser keys
#   const wchar_t kSomethingKey[] = L"key", kSomethingOption[] = L"key"    keys read through a constant
#   kSingleKinds{...}, kNamedKinds{...}                                     the section kinds
#   get<std::wstring>(L"section.key"), for (const char* k : {"a", "b"}) ... L"section." + FromUtf8(k)
#   getenv("X"), FromEnv("X"), IsSet("X"), IsEnvFlagSet("X"), TakeWaitFromEnvironment("X"),
#   IsFeatureEnabled("Name") (the variable QUENZA_AGENT_NAME)
#   HasOption(L"x"), GetOptionValue(L"x"), the command table kCommands[] = {{L"x", N}}, opt == "--x",
#   strcmp(..., "--x")
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Find qw(find);

chdir(dirname(__FILE__) . "/..") or die "cannot enter the source folder: $!\n";
my $docName = "docs/configuration.md";
open(my $docFile, "<", $docName) or die "cannot read $docName: $!\n";
my $doc = do { local $/; <$docFile> };

my @files;
find(sub { push @files, $File::Find::name if /\.(cpp|h)$/ }, qw(common daemon updater support winlog eventlog));

# kind => name => the first file that reads it
my %read;
for my $file (sort @files) {
  open(my $in, "<", $file) or die "cannot read $file: $!\n";
  my $text = do { local $/; <$in> };
  $text =~ s/\s+/ /g;
  my $note = sub { my ($kind, @names) = @_; $read{$kind}{$_} //= $file for @names };

  while ($text =~ /Config(?:String|Int|Bool)Key \w+ ?\{ ?L"(\w+)", ?L"(\w+)"/g) { $note->("section", $1); $note->("key", $2) }
  $note->("key", $1) while $text =~ /GetSectionString\([^(),]+, ?L"(\w+)"\)/g;
  $note->("key", $1) while $text =~ /\.find\(L"([a-z_]+)"\)/g;
  $note->("key", $1) while $text =~ /Get(?:Bool|List|Object)?Option\(L"(\w+)"/g;
  $note->("key", $1) while $text =~ /wchar_t k\w*(?:Key|Option)\[\] = L"(\w+)"/g;
  while ($text =~ /k(?:Single|Named)Kinds\{([^}]*)\}/g) { my $list = $1; $note->("section", $list =~ /L"(\w+)"/g) }
  while ($text =~ /get<std::wstring>\(L"(\w+)\.(\w+)"/g) { $note->("section", $1); $note->("key", $2) }
  while ($text =~ /for \(const char\* (\w+) : \{([^}]*)\}\) \{[^}]*L"(\w+)\." \+ FromUtf8\(\1\)/g) {
    my ($list, $section) = ($2, $3);
    $note->("section", $section);
    $note->("key", $list =~ /"(\w+)"/g);
  }
  $note->("variable", $1) while $text =~ /(?:getenv|FromEnv|IsSet|IsEnvFlagSet|TakeWaitFromEnvironment)\("([A-Z][A-Z0-9_]*)"/g;
  $note->("variable", "QUENZA_AGENT_" . uc($1)) while $text =~ /IsFeatureEnabled\("(\w+)"\)/g;
  $note->("option", $1) while $text =~ /(?:HasOption|GetOptionValue)\(L"([a-z]+)"\)/g;
  while ($text =~ /Command kCommands\[\] = \{([^;]*)\};/g) { my $list = $1; $note->("option", $list =~ /L"([a-z]+)"/g) }
  $note->("option", $1) while $text =~ /(?:opt == |strcmp\([^,()]+, )"--([a-z-]+)"/g;
}

if (!%read) {
  print "No setting was found in the sources: the calls that read them have changed, and so must this script.\n";
  exit 1;
}

my %named = (
  section => sub { index($doc, "[$_[0]") >= 0 },
  key => sub { $doc =~ /`\Q$_[0]\E[` ]/ || index($doc, "[$_[0]") >= 0 },
  variable => sub { index($doc, "`$_[0]`") >= 0 },
  option => sub { $doc =~ /(?:^|[^a-z-])--\Q$_[0]\E(?:[^a-z-]|$)/m },
);
my $missing = 0;
for my $kind (sort keys %read) {
  for my $name (sort keys %{ $read{$kind} }) {
    next if $named{$kind}->($name);
    print "$docName does not name the $kind '$name' (read in $read{$kind}{$name})\n";
    $missing = 1;
  }
}
exit $missing;
