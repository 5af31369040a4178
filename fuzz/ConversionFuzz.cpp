// Source conversion on arbitrary bytes, in both modes: the conversion must never fail on a
// readable source, its output must hold no LF and no byte 26, and it must equal, byte for byte,
// a plain byte-at-a-time model of the conversion (one read of the whole source, names collected
// in full, the output buffer written out at 16374 bytes).
//
// Input: the first byte n asks for the rest to be repeated until the source holds at least
// n * 1024 bytes, so that small inputs reach the input block and write-out boundaries at many
// different offsets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "foundation/NotValid.h"
#include "input/HTML_TXT.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "ConversionFuzz: %s\n", what);
        std::abort();
    }
}

/// The conversion as a straight transcription of its rules, for small sources only.
class ReferenceConversion
{
public:
    explicit ReferenceConversion(std::string_view source) : Source(source) {}

    std::string Run(bool html)
    {
        try
        {
            if (html)
                Html();
            else
                Plain();
        }
        catch (const EndOfSource&)
        {}
        if (!Buffer.empty())
            File += Buffer + '\r';
        return File;
    }

private:
    struct EndOfSource
    {
    };

    unsigned char Next()
    {
        if (Pos >= Source.size())
            throw EndOfSource{};
        return static_cast<unsigned char>(Source[Pos++]);
    }

    void Put(unsigned char c)
    {
        if (Buffer.size() >= 16374)
        {
            File += Buffer;
            Buffer.clear();
        }
        if (Buffer.size() >= 2)
        {
            if ((Buffer.back() == '\t' || Buffer.back() == ' ') && (c == '\t' || c == ' '))
            {
                Buffer.pop_back();
                c = ' ';
            }
            if (Buffer.back() == '\r' && (c == '\r' || c == ' '))
            {
                Buffer.pop_back();
                c = '\r';
            }
        }
        Buffer.push_back(static_cast<char>(c));
    }

    void PutText(const std::string& text)
    {
        for (char c : text)
            Put(static_cast<unsigned char>(c));
    }

    void Plain()
    {
        for (;;)
        {
            unsigned char c = Next();
            if (c == '\t')
                c = ' ';
            else if (c == '\n' || c == 26)
                c = '\r';
            Put(c);
        }
    }

    void Html()
    {
        for (;;)
        {
            const unsigned char a = Next();
            if (a == 26)
                Put('\r');
            else if (a == '\t' || a == '\n' || a == '\r')
                Put(' ');
            else if (a == '<')
                Tag();
            else if (a == '&')
                Entity();
            else
                Put(a);
        }
    }

    void Tag()
    {
        const unsigned char b = Next();
        if (b == '<')
        {
            Put('<');
            --Pos;
            return;
        }
        if (b == '\r' || b == ' ' || (b >= '1' && b <= '9') || b >= 129)
        {
            Put('<');
            Put(b);
            return;
        }
        std::string name;
        unsigned char c = b;
        while (c != ' ' && c != '>' && c != '\n' && c != '\r')
        {
            name.push_back(static_cast<char>(c));
            c = Next();
        }
        if (name == "!--")
        {
            std::string window(1, static_cast<char>(c));
            window.push_back(static_cast<char>(Next()));
            window.push_back(static_cast<char>(Next()));
            while (window != "-->")
            {
                window.erase(0, 1);
                window.push_back(static_cast<char>(Next()));
            }
            return;
        }
        PutText(tollmarsh::TagToText(name));
        if (c != '>')
            while (Next() != '>')
            {}
    }

    void Entity()
    {
        std::string name;
        unsigned char c = Next();
        while (c != ';' && c != '>' && c != ' ')
        {
            name.push_back(static_cast<char>(c));
            c = Next();
        }
        PutText(tollmarsh::EntityToText(name));
        if (c != ';')
            Put(c);
    }

    std::string_view Source;
    std::size_t Pos = 0;
    std::string Buffer;
    std::string File;
};

/// A private folder for the source and temporary files of this process, removed at exit.
class WorkFolder
{
public:
    WorkFolder()
    {
        char pattern[] = "/tmp/tollmarsh-fuzz-XXXXXX";
        Check(mkdtemp(pattern) != nullptr, "cannot create a work folder");
        Folder = pattern;
        Source = Folder + "/source";
        Temp = Folder + "/~prx0.tmp";
    }
    ~WorkFolder()
    {
        ::unlink(Source.c_str());
        ::unlink(Temp.c_str());
        ::rmdir(Folder.c_str());
    }

    std::string Folder;
    std::string Source;
    std::string Temp;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Check(static_cast<bool>(in), "cannot read the temporary file");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tollmarsh;
    static WorkFolder work;
    if (size == 0)
        return 0;

    const std::string_view pattern(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t wanted = std::size_t{data[0]} * 1024;
    std::string source(pattern);
    while (!pattern.empty() && source.size() < wanted)
        source += pattern;
    {
        std::ofstream out(work.Source, std::ios::binary | std::ios::trunc);
        out.write(source.data(), static_cast<std::streamsize>(source.size()));
        Check(static_cast<bool>(out), "cannot write the source");
    }

    for (const ConvertMode mode : {cmPlainText, cmHtml})
    {
        ::unlink(work.Temp.c_str());
        std::string result;
        try
        {
            ConvertSourceFile(work.Source, work.Temp, mode, result);
        }
        catch (const ENotValid& e)
        {
            std::fprintf(stderr, "ConversionFuzz: failed with \"%s\"\n", e.what());
            std::abort();
        }
        Check(result == work.Temp, "result name is not the temporary file");
        const std::string converted = ReadAll(work.Temp);
        Check(converted.find('\n') == std::string::npos, "LF in the output");
        Check(converted.find('\x1a') == std::string::npos, "byte 26 in the output");
        Check(converted.size() <= source.size() + 1, "output longer than the source and its CR");
        Check(converted == ReferenceConversion(source).Run(mode == cmHtml), "output differs from the model");
    }
    return 0;
}
