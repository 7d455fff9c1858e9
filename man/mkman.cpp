// mkman PAGE OUT [PROSE]: writes the manual page of a command from its help
// row (fwu/cmdhelp.h), so that the page and the command's --help cannot
// disagree: name, synopsis, description (the troff of PROSE when given,
// else the row's further lines), the option list, the environment.
//
// mkman --template TEMPLATE OUT: a page written by hand, in which a line
// "@COMMANDS@" becomes the list of every command with its synopsis.
#include "fwu/cmdhelp.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Text for troff: backslashes written as \e, hyphens as \-, and a line
// that would begin with a control character guarded.
std::string esc(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (c == '\\')
            r += "\\e";
        else if (c == '-')
            r += "\\-";
        else
            r += c;
    }
    if (!r.empty() && (r[0] == '.' || r[0] == '\''))
        r = "\\&" + r;
    return r;
}

const char SYSCONF[] = "$FWDIR/conf/sys.conf";

std::string fill(const char *text)
{
    std::string s = text;
    static const char token[] = "@SYSCONF@";
    for (size_t p; (p = s.find(token)) != std::string::npos;)
        s.replace(p, sizeof token - 1, SYSCONF);
    return s;
}

// The page's name for a row: fw-NAME, or the program's own name.
std::string page_of(const fw_help *h)
{
    if (strcmp(h->name, "comp") == 0)
        return "fwc";
    if (strncmp(h->synopsis, "fw ", 3) == 0)
        return std::string("fw-") + h->name;
    return h->name;
}

std::string what_of(const fw_help *h)
{
    return h->what[0] == '#' ? h->what + 2 : h->what;
}

int command_list(std::ostream &out)
{
    for (const fw_help *h = fw_helps; h->name; h++) {
        out << ".TP\n.B " << esc(h->synopsis) << "\n" << esc(what_of(h)) << "; see\n.BR " << page_of(h)
            << " (8).\n";
    }
    return 0;
}

int page(const char *name, const char *outpath, const char *prose)
{
    const fw_help *h = fw_help_find(name);
    if (!h) {
        fprintf(stderr, "mkman: no help row named %s\n", name);
        return 1;
    }
    std::ostringstream out;
    std::string p = page_of(h);
    std::string upper;
    for (char c : p)
        upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    out << ".TH " << esc(upper) << " 8 \"\" \"fw\" \"Firewall commands\"\n";
    out << ".SH NAME\n" << esc(p) << " \\- " << esc(what_of(h)) << "\n";
    out << ".SH SYNOPSIS\n.B " << esc(h->synopsis) << "\n";
    out << ".SH DESCRIPTION\n";
    if (prose) {
        std::ifstream in(prose);
        if (!in) {
            fprintf(stderr, "mkman: cannot read %s\n", prose);
            return 1;
        }
        out << in.rdbuf();
    } else if (h->more) {
        std::istringstream more(fill(h->more));
        for (std::string line; std::getline(more, line);)
            out << esc(line) << "\n.br\n";
    } else {
        out << esc(what_of(h)) << ".\n";
    }
    if (h->opts && h->opts->opt) {
        out << ".SH " << (h->heading && strcmp(h->heading, "Commands:") == 0 ? "COMMANDS" : "OPTIONS") << "\n";
        for (const fw_help_opt *o = h->opts; o->opt; o++)
            out << ".TP\n.B " << esc(o->opt) << "\n" << esc(fill(o->text)) << "\n";
        out << ".PP\n.B \\-\\-help\nprints this list" << (h->h_free ? " (so does \\fB\\-h\\fR)" : "") << ".\n";
    }
    out << ".SH ENVIRONMENT\n.TP\n.B FWDIR\nthe installation directory (default: the directory above the "
           "program's own).\n";
    out << ".SH SEE ALSO\n.BR fw (8)\n";
    std::ofstream f(outpath);
    f << out.str();
    return f ? 0 : 1;
}

int templ(const char *in, const char *outpath)
{
    std::ifstream src(in);
    if (!src) {
        fprintf(stderr, "mkman: cannot read %s\n", in);
        return 1;
    }
    std::ostringstream out;
    for (std::string line; std::getline(src, line);) {
        if (line == "@COMMANDS@")
            command_list(out);
        else
            out << line << "\n";
    }
    std::ofstream f(outpath);
    f << out.str();
    return f ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--template") == 0)
        return templ(argv[2], argv[3]);
    if (argc == 3 || argc == 4)
        return page(argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
    fprintf(stderr, "Usage: mkman NAME OUT [PROSE] | mkman --template TEMPLATE OUT\n");
    return 1;
}
