<?xml version="1.0" encoding="utf-8"?>
<!-- A stand-in boot-manager stylesheet: the shape the edit walks, nothing more. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:osxml="urn:quilo-test:osxml">
  <xsl:output method="xml" indent="no"/>
  <xsl:template match="/">
    <xsl:apply-templates select="osboot-list"/>
  </xsl:template>
  <xsl:template match="osboot-list">
    <osxml:text-mode-ui>
      <head>
        <xsl:for-each select="@wds">
          <title color="WHITE"><xsl:text>Stand-in Boot Manager</xsl:text></title>
        </xsl:for-each>
        <footer color="GRAY"><xsl:text>ENTER=Choose</xsl:text></footer>
      </head>
      <body background-color="BLACK">
        <p>Stand-in body</p>
      </body>
    </osxml:text-mode-ui>
  </xsl:template>
</xsl:stylesheet>
